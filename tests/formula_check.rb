# Builds, installs and tests the Homebrew formula here, without Homebrew, as
# far as Linux can: the few parts of Homebrew's formula language that it
# uses stand in below, and run its install and test blocks.
#   ruby tests/formula_check.rb Formula/lintrim.rb SOURCE_TARBALL
require "fileutils"
require "minitest"
require "pathname"
require "tmpdir"

class Formula
  include Minitest::Assertions
  attr_accessor :assertions

  class << self
    attr_reader :fields, :test_block

    %i[desc homepage url sha256].each do |field|
      define_method(field) { |value| (@fields ||= {})[field] = value }
    end
    def depends_on(*) = nil
    def test(&block) = @test_block = block
  end

  def initialize(prefix, testpath)
    @prefix = Pathname(prefix)
    @testpath = Pathname(testpath)
    self.assertions = 0
  end

  attr_reader :prefix, :testpath

  def bin = prefix/"bin"
  def man1 = prefix/"share/man/man1"
  def std_cmake_args = ["-DCMAKE_INSTALL_PREFIX=#{prefix}", "-DCMAKE_BUILD_TYPE=Release", "-Wno-dev"]
  def system(*args) = Kernel.system(*args.map(&:to_s)) || raise("failed: #{args.join(" ")}")
  def run_test = Dir.chdir(testpath) { instance_eval(&self.class.test_block) }
end

formula, tarball = ARGV.map { |a| File.expand_path(a) }
load formula
klass = Object.const_get(File.basename(formula, ".rb").capitalize)
%i[desc homepage url sha256].each { |f| klass.fields[f] or abort "#{formula}: no #{f}" }
Dir.mktmpdir do |dir|
  Dir.chdir(dir) { Kernel.system("tar", "xzf", tarball) or abort "cannot unpack" }
  f = klass.new("#{dir}/prefix", FileUtils.mkdir_p("#{dir}/test").first)
  Dir.chdir(Dir["#{dir}/lintrim-*"].first) { f.install }
  abort "no manual page installed" unless (f.man1/"lintrim.1").file?
  f.run_test
  puts "#{formula}: installed from #{File.basename(tarball)} and tested (#{f.assertions} assertion)"
end
