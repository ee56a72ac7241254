#include "engine/extension.h"

// Instances come with the option intake; until then creation gives nothing.
EngineInstance* engCreateInstance(ExtensionObject*, EngineOptions*, Journal*, void*)
{
    return nullptr;
}
