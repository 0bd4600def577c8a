// The library exports exactly the 18 functions of its C interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

TEST(Exports, ExactlyTheEighteenFunctions)
{
    // Asks nm for only the dynamic symbols the built library defines. The library path is a
    // compile-time macro, wrapped in single quotes for the shell.
    const std::string command = std::string("nm -D --defined-only '") + CORVANE_CRYPTO_LIBRARY_PATH + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // Reads the whole nm output in 4096-byte chunks until fread returns 0.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    // A non-zero exit status from nm fails the test and prints whatever nm wrote.
    ASSERT_EQ(pclose(pipe), 0) << output;

    std::set<std::string> symbols;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Each useful nm line holds an address, a type letter and a name. Lines with fewer fields
        // are skipped.
        if (!(fields >> address >> type >> name))
            continue;
        if (type == "A")
            continue; // version-node markers, not code or data
        symbols.insert(name);
    }
    const std::set<std::string> expected = {
        "cv_generate_keypair",
        "cv_generate_identity",
        "cv_shared_secret",
        "cv_encrypt",
        "cv_decrypt",
        "cv_sign",
        "cv_verify",
        "cv_generate_prekey_bundle",
        "cv_x3dh_initiate",
        "cv_x3dh_respond",
        "cv_ratchet_init",
        "cv_ratchet_dh_step",
        "cv_ratchet_encrypt",
        "cv_ratchet_decrypt",
        "cv_derive_mnemonic",
        "cv_recover_from_mnemonic",
        "cv_derive_public_keys",
        "cv_free_string",
    };
    // Compares whole sets, so an extra exported symbol fails the test as surely as a missing
    // function.
    EXPECT_EQ(symbols, expected);
}
