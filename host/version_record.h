// The version record each library embeds, filled from build data that the build
// system supplies (see cmake/BuildData.cmake).
#pragma once
#include "host/extension.h"

#ifndef VARNIX_BUILD_EPOCH
#error "build data missing: the library must be compiled with the build definitions"
#endif

inline constexpr char VERSION_HOTFIX_FIELD[] = "VORN_VERSION_HOTFIX_NUMBER=                                      ";
inline constexpr char VERSION_IMAGE_FIELD[] = "VELTROS_IMAGE_DESCRIPTION=                                       ";
static_assert(sizeof(VERSION_HOTFIX_FIELD) == 66 && sizeof(VERSION_IMAGE_FIELD) == 66);

// A constant-initialized record for the library named `product`.
#define VARNIX_VERSION_RECORD(product)                                                          \
    VersionRecord                                                                                \
    {                                                                                            \
        product " " VARNIX_RELEASE_TEXT, VARNIX_BUILD_PATH, "", VARNIX_BUILD_EPOCH, "ferrant",     \
            VARNIX_BUILD_ID, "ferrant", VARNIX_BUILD_ID2, "", "version", "::", "",                 \
            VERSION_HOTFIX_FIELD, "", VERSION_IMAGE_FIELD, VARNIX_PLATFORM_TAG, VARNIX_BUILD_DATE, \
        {}                                                                                       \
    }
