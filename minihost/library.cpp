// Loading the engine libraries: dlopen with local symbols, so that the exports the
// two libraries share never bind to each other.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "minihost/minihost.h"

namespace mh {

std::string libraryDirectory()
{
    if (const char* dir = std::getenv("VARNIX_LIBDIR"); dir && *dir) return dir;
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "lib";
    std::string exe(path, static_cast<size_t>(n));
    std::string dir = exe.substr(0, exe.find_last_of('/'));
    return dir + "/../lib";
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
