// What a system name may be. Every server of a system sends its name in a header of each
// handshake and refuses a peer that names another, so a name must fit in one header line
// and arrive as it was sent: HTTP drops the spaces around a header's value, so a name
// neither begins nor ends with one. Pure; any thread.
#pragma once

#include <QtCore/QString>

// 1 to 255 characters, none of them a control character, the first and the last no space.
// False with what is wrong in *reason (when given).
bool isUsableSystemName(const QString& name, QString* reason = nullptr);
