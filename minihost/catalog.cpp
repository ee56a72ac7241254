// Loading the message catalog and registering it with the journals.
#include "minihost/minihost.h"

namespace mh {

using CreateCatalogFn = ExtensionHeader* (*)(void* handle, Journal* parent);

// On failure the library is unloaded again and nothing is registered, so closeCatalog is needed
// only after success.
bool openCatalog(CatalogLibrary& catalog, Journal* parent, std::string& error)
{
    catalog = CatalogLibrary{};
    if (!loadLibrary("quessel", catalog.library, error)) return false;
    catalog.library.zemextent(kernel());
    auto create = reinterpret_cast<CreateCatalogFn>(catalog.library.create);
    catalog.object = create(catalog.library.handle, parent);
    if (!catalog.object) {
        error = catalog.library.path + ": the message catalog could not be created";
        unloadLibrary(catalog.library);
        return false;
    }
    setMessageCatalog(catalog.object);
    return true;
}

// The order is the reverse of opening: the catalog is unregistered before it is destroyed, and the
// library is unloaded last because the object came from its create function.
void closeCatalog(CatalogLibrary& catalog)
{
    if (catalog.object) {
        setMessageCatalog(nullptr);
        catalog.object->destroy(catalog.object);
    }
    unloadLibrary(catalog.library);
    catalog = CatalogLibrary{};
}

}  // namespace mh
