// corvane-release: makes the release signing keys and publishes signed releases.
#include "ReleaseTool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    CLI::App app{"corvane-release: sign Corvane releases for the relay's releases directory"};
    // Exactly one subcommand must be given, so the branch below treats anything that is not keygen
    // as sign.
    app.require_subcommand(1);

    std::string secretFile;
    auto *keygen = app.add_subcommand("keygen", "Make a signing key pair: the secret key goes to SECRET_FILE "
                                                "(mode 0600), the public key is printed as 64 hex digits");
    keygen->add_option("SECRET_FILE", secretFile, "Where to write the secret key (must not exist)")->required();

    std::string keyFile;
    std::string version;
    std::string changelog;
    std::string archive;
    std::string outDir;
    auto *sign = app.add_subcommand("sign", "Copy ARCHIVE into OUTDIR as release VERSION with its signed manifest");
    sign->add_option("--key", keyFile, "The secret key file made by keygen")->required();
    sign->add_option("--version", version, "The release's version (dot-separated numbers)")->required();
    sign->add_option("--changelog", changelog, "What is new, shown to users with the offer");
    sign->add_option("ARCHIVE", archive, "The release archive (ZIP, the program at its top level)")->required();
    sign->add_option("OUTDIR", outDir, "The releases directory served by corvane-relay --releases-dir")->required();

    // On a parse error or a help request, CLI11_PARSE returns from main with CLI11's exit code,
    // before the try block runs.
    CLI11_PARSE(app, argc, argv);
    // Errors from either command, including filesystem errors, are printed on stderr with the
    // program's name and give exit status 1.
    try {
        if (keygen->parsed()) {
            // The public key's hex is printed alone on one line of stdout, so a script can capture
            // it.
            std::printf("%s\n", corvane::release::generateKeys(secretFile).c_str());
        } else {
            // On success the manifest's path is printed, so the caller can see where the signed
            // release was written.
            auto manifest = corvane::release::signRelease(keyFile, version, changelog, archive, outDir);
            std::printf("%s\n", manifest.c_str());
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "corvane-release: %s\n", e.what());
        return 1;
    }
    return 0;
}
