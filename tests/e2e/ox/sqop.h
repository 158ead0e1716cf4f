// sqop, the stateless OpenPGP tool, as a test peer: each instance works in a temporary folder
// of its own, and every call ends within a deadline.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/result.h"
#include "tests/support/process.h"

namespace velkin::testsupport {

class Sqop {
public:
    [[nodiscard]] static Result<Sqop> create();

    // Runs "sqop <args>" with input on its standard input and returns what it prints.
    [[nodiscard]] Result<Bytes> run(const std::vector<std::string>& args,
                                    std::span<const std::uint8_t> input = {});
    // Puts the bytes into a new file of the folder and returns its path.
    [[nodiscard]] Result<std::string> file(std::span<const std::uint8_t> bytes);
    // A path in the folder for sqop to write to.
    std::string outputPath();
    [[nodiscard]] static Result<Bytes> read(const std::string& path);

    // Binary secret key and certificate for one user id.
    struct KeyPair {
        Bytes secret;
        Bytes cert;
    };
    [[nodiscard]] Result<KeyPair> generate(std::string_view userId);

private:
    explicit Sqop(TempDir dir) : dir_(std::move(dir)) {}
    TempDir dir_;
    int files_ = 0;
};

}  // namespace velkin::testsupport
