// Loading the engine libraries: dlopen with local symbols, so that the exports the
// two libraries share never bind to each other.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "minihost/minihost.h"

namespace mh {

namespace {

// Where the installation puts the libraries, relative to the program's folder; the
// build sets it from its install layout. The build tree keeps them in ../lib.
#ifndef VARNIX_LIBRARY_PATH_FROM_PROGRAM
#define VARNIX_LIBRARY_PATH_FROM_PROGRAM "../lib"
#endif
constexpr const char* kInstalledLibraries = VARNIX_LIBRARY_PATH_FROM_PROGRAM;
constexpr const char* kBuildLibraries = "../lib";

// The folder of the running program, symbolic links resolved; empty when unknown.
std::string programDirectory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

bool holdsEngine(const std::string& dir) { return access((dir + "/libvarnix.so").c_str(), R_OK) == 0; }

}  // namespace

std::string libraryDirectory()
{
    if (const char* dir = std::getenv("VARNIX_LIBDIR"); dir && *dir) return dir;
    const std::string program = programDirectory();
    if (program.empty()) return "lib";
    const std::string installed = program + "/" + kInstalledLibraries;
    const std::string built = program + "/" + kBuildLibraries;
    return holdsEngine(installed) || !holdsEngine(built) ? installed : built;
}

bool loadLibrary(const std::string& name, Library& library, std::string& error)
{
    library = Library{};
    library.path = libraryDirectory() + "/lib" + name + ".so";
    library.handle = dlopen(library.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) {
        const char* reason = dlerror();
        error = "cannot load " + library.path + ": " + (reason ? reason : "unknown reason");
        return false;
    }
    library.zemextent = reinterpret_cast<ExtensionEntryFn>(dlsym(library.handle, "zemextent"));
    library.zemextver = reinterpret_cast<ExtensionVersionFn>(dlsym(library.handle, "zemextver"));
    library.zemvercn1 = reinterpret_cast<VersionCopyFn>(dlsym(library.handle, "zemvercn1"));
    library.create = dlsym(library.handle, name.c_str());
    if (!library.zemextent || !library.zemextver || !library.zemvercn1 || !library.create) {
        error = library.path + " lacks one of its exports (zemextent, zemextver, zemvercn1, " + name + ")";
        unloadLibrary(library);
        return false;
    }
    return true;
}

void unloadLibrary(Library& library)
{
    if (library.handle) dlclose(library.handle);
    library = Library{};
}

}  // namespace mh
