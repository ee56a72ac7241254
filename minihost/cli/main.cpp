// The varnix command: runs the engine in our host from the command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "minihost/cli/command.h"
#include "minihost/minihost.h"

namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);

void printVersionRecord(const VersionRecord& record)
{
    const auto* slots = reinterpret_cast<const char* const*>(&record);
    for (size_t i = 0; i < VERSION_RECORD_SLOTS; ++i) {
        if (i == 3) {
            std::printf("    %2zu  %llu\n", i, static_cast<unsigned long long>(record.buildTime));
        } else if (slots[i]) {
            std::printf("    %2zu  \"%s\"\n", i, slots[i]);
        }
    }
}

void printObjectVersions(ExtensionHeader* object)
{
    uint64_t a = 0, b = 0, c = 0;
    object->getVersion(object, &a, &b, &c);
    std::printf("  version %llu.%llu.%llu", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(c));
    object->getSecondVersion(object, &a, &b, &c);
    std::printf(", second version %llu.%llu.%llu\n", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
}

// Prints what a loaded library tells about itself: interface, object and record versions.
void printLibrary(const std::string& name, const mh::Library& library, ExtensionHeader* object)
{
    uint64_t major = 0, minor = 0;
    library.zemextver(mh::kernel(), &major, &minor);
    std::printf("%s (%s)\n  interface %llu.%llu\n", name.c_str(), library.path.c_str(),
                static_cast<unsigned long long>(major), static_cast<unsigned long long>(minor));
    if (object) {
        printObjectVersions(object);
    } else {
        std::printf("  extension object: not available\n");
    }
    VersionRecord record{};
    library.zemvercn1(&record);
    std::printf("  version record:\n");
    printVersionRecord(record);
}

// Loads the engine, prints its versions and unloads it; false on failure.
bool reportEngine(Journal* journal)
{
    mh::Library library;
    std::string error;
    if (!mh::loadLibrary("varnix", library, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    library.zemextent(mh::kernel());
    auto create = reinterpret_cast<CreateExtensionFn>(library.create);
    ExtensionHeader* object = create(mh::kernel(), journal);
    printLibrary("varnix", library, object);
    if (object) object->destroy(object);
    mh::unloadLibrary(library);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"varnix: fit finite mixture models to a CSV data set"};
    bool version = false;
    app.add_flag("--version", version, "Print the versions of the engine and its message catalog");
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
            printLibrary("quessel", catalog.library, catalog.object);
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
