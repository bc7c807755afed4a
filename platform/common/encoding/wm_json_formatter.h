// formatJSonString: the indented form of a JSON text, for humans reading REST answers
// ("extraFormatting"). Member order and every value are kept as they are; only
// whitespace outside strings changes. A text that is not balanced JSON comes back
// unchanged. Pure; any thread.
#pragma once

#include <QtCore/QByteArray>

QByteArray formatJSonString(const QByteArray& json);
