// The varnix command: runs the engine in our host from the command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "minihost/cli/command.h"
#include "minihost/minihost.h"

namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);

// The version of an extension object ("7.1.1"), empty without one.
std::string objectVersion(ExtensionHeader* object)
{
    if (!object) return std::string();
    uint64_t a = 0, b = 0, c = 0;
    object->getVersion(object, &a, &b, &c);
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// What a loaded library tells about itself, on one line: its version and where it was
// loaded from.
void printLibrary(const char* role, const mh::Library& library, ExtensionHeader* object)
{
    const std::string version = objectVersion(object);
    std::printf("%s %s(%s)\n", role, version.empty() ? "" : (version + " ").c_str(), library.path.c_str());
}

// Loads the engine, prints the release, the build and the engine's version, and unloads
// it; false on failure.
bool reportEngine(Journal* journal)
{
    mh::Library library;
    std::string error;
    if (!mh::loadLibrary("varnix", library, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    library.zemextent(mh::kernel());
    VersionRecord record{};
    library.zemvercn1(&record);
    const auto text = [](const char* t) { return t && *t ? t : "unknown"; };
    std::printf("%s\nbuild %s, %s\n", text(record.release), text(record.buildId2), text(record.buildDate));
    auto create = reinterpret_cast<CreateExtensionFn>(library.create);
    ExtensionHeader* object = create(mh::kernel(), journal);
    printLibrary("engine", library, object);
    if (object) object->destroy(object);
    mh::unloadLibrary(library);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"varnix: fit finite mixture models to a CSV data set"};
    // A usage error is an error line like every other refusal of the command.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        return "ERROR: " + CLI::FailureMessage::simple(failed, e);
    });
    bool version = false;
    app.add_flag("--version", version,
                 "Print the version and build of varnix and the versions of its engine and message catalog");
    cli::FitArguments fit;
    CLI::App* fitCommand = cli::addFitCommand(app, fit);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit with the bad-input status; --help exits with 0.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : cli::EXIT_BAD_INPUT;
    }

    Journal* journal = mh::createJournal("varnix", mh::Echo::Stderr);
    // The catalog stays registered with the journals for the whole command.
    mh::CatalogLibrary catalog;
    std::string error;
    const bool haveCatalog = mh::openCatalog(catalog, journal, error);
    if (!haveCatalog) std::fprintf(stderr, "ERROR: %s\n", error.c_str());

    int rc = 0;
    if (fitCommand->parsed()) {
        rc = haveCatalog ? cli::runFitCommand(fit, journal) : cli::EXIT_FIT_FAILED;
    } else if (version) {
        if (!reportEngine(journal)) rc = 1;
        if (haveCatalog) {
            printLibrary("message catalog", catalog.library, catalog.object);
        } else {
            rc = 1;
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "ERROR: the versions could not be written to standard output\n");
            rc = 1;
        }
    } else {
        // Nothing asked: the usage, and the bad-usage status.
        std::fprintf(stderr, "%s", app.help().c_str());
        rc = cli::EXIT_BAD_INPUT;
    }
    mh::closeCatalog(catalog);
    journal->release(journal);
    return rc;
}
