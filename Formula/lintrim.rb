# A Homebrew formula: this repository doubles as a tap. The release job fills
# in url and sha256 for each version (cmake/formula.cmake).
class Lintrim < Formula
  desc "Rewrite text files in place so that every line ends in a single LF"
  homepage "https://github.com/lintrim/lintrim"
  url "https://github.com/lintrim/lintrim/releases/download/v1.0.0/lintrim-1.0.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build

  def install
    # The program and its manual page only: the tests need GoogleTest.
    system "cmake", "-S", ".", "-B", "build", "-DLINTRIM_TESTS=OFF", "-DLINTRIM_WERROR=OFF",
           *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    (testpath/"notes.txt").binwrite "one\r\ntwo\r\nthree"
    system bin/"lintrim", testpath/"notes.txt"
    assert_equal "one\ntwo\nthree\n", (testpath/"notes.txt").binread
  end
end
