#pragma once
// Registration of the documents-and-workspace command bodies (see command_bindings.cpp).

#include "core/app.h"

namespace tarnwick {
class Dispatcher;
void register_document_commands(Dispatcher& d, App& app);
}  // namespace tarnwick
