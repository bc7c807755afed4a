// Encodings of QUrl in every format: its encoded text (percent-encoded where needed), an
// empty text for the empty URL. Include where a record holds a URL. Any thread.
#pragma once

#include "wm_value_encodings.h"

#include <QtCore/QUrl>

WM_DECLARE_SPECIAL_ENCODINGS(QUrl)
