// The version record each library embeds. Both records are defined in one source that
// the build generates from its build data (cmake/version_records.cpp.in), so that new
// build data recompile that one object and nothing else.
#pragma once
#include "host/extension.h"

inline constexpr char VERSION_HOTFIX_FIELD[] = "VORN_VERSION_HOTFIX_NUMBER=                                      ";
inline constexpr char VERSION_IMAGE_FIELD[] = "VELTROS_IMAGE_DESCRIPTION=                                       ";
static_assert(sizeof(VERSION_HOTFIX_FIELD) == 66 && sizeof(VERSION_IMAGE_FIELD) == 66);

// A constant-initialized record for the library named `product`, from the build-data
// macros VARNIX_RELEASE_TEXT, VARNIX_BUILD_PATH, VARNIX_BUILD_EPOCH, VARNIX_BUILD_ID,
// VARNIX_BUILD_ID2, VARNIX_PLATFORM_TAG and VARNIX_BUILD_DATE.
#define VARNIX_VERSION_RECORD(product)                                                          \
    VersionRecord                                                                                \
    {                                                                                            \
        product " " VARNIX_RELEASE_TEXT, VARNIX_BUILD_PATH, "", VARNIX_BUILD_EPOCH, "ferrant",     \
            VARNIX_BUILD_ID, "ferrant", VARNIX_BUILD_ID2, "", "version", "::", "",                 \
            VERSION_HOTFIX_FIELD, "", VERSION_IMAGE_FIELD, VARNIX_PLATFORM_TAG, VARNIX_BUILD_DATE, \
        {}                                                                                       \
    }

extern const VersionRecord kVarnixVersionRecord;   // the engine's, libvarnix.so
extern const VersionRecord kQuesselVersionRecord;  // the message catalog's, libquessel.so
