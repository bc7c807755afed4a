// WM_ASSERT: a broken invariant stops the process, in every build type.
#pragma once

#include <QtCore/QtGlobal>

#define WM_ASSERT(cond) \
    do { if (Q_UNLIKELY(!(cond))) qFatal("Assertion failed: %s (%s:%d)", #cond, __FILE__, __LINE__); } while (0)
