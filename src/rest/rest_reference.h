// The REST reference (docs/rest-api.md): written from the handler table itself, so that
// every registered path is there with its method, input (query items, or the record a
// POST takes with a JSON example), output and who may call it. A test compares the file
// with this text. Pure; any thread.
#pragma once

#include <QtCore/QByteArray>

namespace ec2 {

// The whole reference as Markdown.
QByteArray restReference();

} // namespace ec2
