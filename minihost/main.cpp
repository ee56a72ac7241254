// The varnix command: runs the engine in our host from the command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "minihost/minihost.h"

namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);

void printVersionRecord(const VersionRecord& record)
{
    // The record is read as a row of pointer-sized slots. Slot 3 holds the build time as a number
    // and must not be followed as a string, so it has its own branch and is printed even when
    // zero; other slots are skipped when null.
    const auto* slots = reinterpret_cast<const char* const*>(&record);
    for (size_t i = 0; i < VERSION_RECORD_SLOTS; ++i) {
        if (i == 3) {
            std::printf("    %2zu  %llu\n", i, static_cast<unsigned long long>(record.buildTime));
        } else if (slots[i]) {
            std::printf("    %2zu  \"%s\"\n", i, slots[i]);
        }
    }
}

// Loads one library, asks it for its versions and prints them; false on failure.
bool reportLibrary(const std::string& name, Journal* journal)
{
    mh::Library library;
    std::string error;
    // A failed load leaves nothing open, since loadLibrary closes the library itself when an
    // export is lacking.
    if (!mh::loadLibrary(name, library, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    uint64_t major = 0, minor = 0;
    library.zemextver(mh::kernel(), &major, &minor);
    std::printf("%s (%s)\n  interface %llu.%llu\n", name.c_str(), library.path.c_str(),
                static_cast<unsigned long long>(major), static_cast<unsigned long long>(minor));
    auto create = reinterpret_cast<CreateExtensionFn>(library.create);
    // A null object is only reported, not counted as a failure: the version record is still
    // printed and the function returns true.
    if (ExtensionHeader* object = create(mh::kernel(), journal)) {
        uint64_t a = 0, b = 0, c = 0;
        object->getVersion(object, &a, &b, &c);
        std::printf("  version %llu.%llu.%llu", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                    static_cast<unsigned long long>(c));
        object->getSecondVersion(object, &a, &b, &c);
        std::printf(", second version %llu.%llu.%llu\n", static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
        // The object's code lives in the library, so it must be destroyed before unloadLibrary
        // below.
        object->destroy(object);
    } else {
        std::printf("  extension object: not available\n");
    }
    // Zeroed first, so that a slot the library does not fill is seen as null and skipped.
    VersionRecord record{};
    library.zemvercn1(&record);
    std::printf("  version record:\n");
    printVersionRecord(record);
    mh::unloadLibrary(library);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"varnix: fit finite mixture models to a CSV data set"};
    bool version = false;
    app.add_flag("--version", version, "Print the versions of the engine and its message catalog");
    // The macro returns from main on --help or a bad argument, so the journal is created only
    // after it and needs no release on that path.
    CLI11_PARSE(app, argc, argv);

    Journal* journal = mh::createJournal("varnix", mh::Echo::Stderr);
    int rc = 0;
    if (version) {
        // Both libraries are tried even when the first fails, and one failure is enough for exit
        // code 1.
        if (!reportLibrary("varnix", journal)) rc = 1;
        if (!reportLibrary("quessel", journal)) rc = 1;
    } else {
        std::printf("%s", app.help().c_str());
    }
    journal->release(journal);
    return rc;
}
