/*
 * Runs the sqop command on files in a temporary folder and hands back what it wrote. Each run
 * stores its input in a new file, lets a shell connect that file and a fresh output file to sqop,
 * and reads the output once the exit code is 0. Key generation is two such runs, the first feeding
 * the second.
 */
#include "tests/e2e/ox/sqop.h"

#include <chrono>
#include <fstream>
#include <iterator>

namespace velkin::testsupport {

using namespace std::chrono_literals;

Result<Sqop> Sqop::create() {
    auto dir = TempDir::create("velkin-sqop-");
    if (!dir) return std::unexpected(dir.error());
    return Sqop(std::move(*dir));
}

Result<std::string> Sqop::file(std::span<const std::uint8_t> bytes) {
    std::string path = (dir_.path() / ("in-" + std::to_string(++files_))).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check, so a late write error is caught and the bytes are in the file
    // before sqop opens it.
    if (!out.flush()) return fail("sqop: cannot write " + path);
    return path;
}

// Shares its counter with file(), so no path is given out twice. The file itself is not created
// here.
std::string Sqop::outputPath() { return (dir_.path() / ("out-" + std::to_string(++files_))).string(); }

Result<Bytes> Sqop::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("sqop: cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<Bytes> Sqop::run(const std::vector<std::string>& args, std::span<const std::uint8_t> input) {
    auto in = file(input);
    if (!in) return std::unexpected(in.error());
    std::string out = outputPath();
    // runCommand gives the child /dev/null as input, so a shell sets up the redirections;
    // every value reaches sqop as its own argument, never as shell text.
    std::vector<std::string> argv = {"sh", "-c", "in=$1; out=$2; shift 2; exec sqop \"$@\" <\"$in\" >\"$out\"",
                                     "sh", *in, out};
    // In the script the second "sh" is $0 and the two paths are $1 and $2; after shift 2, "$@" is
    // exactly args. Through exec, the exit code is that of sqop.
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = runCommand(argv, {}, 60s);
    if (!done) return std::unexpected(done.error());
    if (done->exitCode != 0) {
        std::string command = "sqop";
        for (const auto& arg : args) command += " " + arg;
        return failf("{}: exit {}: {}", command, done->exitCode, done->err);
    }
    return read(out);
}

Result<Sqop::KeyPair> Sqop::generate(std::string_view userId) {
    auto secret = run({"generate-key", "--no-armor", std::string(userId)});
    if (!secret) return std::unexpected(secret.error());
    auto cert = run({"extract-cert", "--no-armor"}, *secret);
    if (!cert) return std::unexpected(cert.error());
    return KeyPair{std::move(*secret), std::move(*cert)};
}

}  // namespace velkin::testsupport
