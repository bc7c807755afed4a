#include "wm_url_encodings.h"

#include "wm_text_encodings.h"

namespace {

QString urlText(const QUrl& url) { return QString::fromUtf8(url.toEncoded()); }

// Any text but one that Qt cannot make a URL of, even tolerantly.
QUrl urlFromText(const QString& text, bool* ok)
{
    const QUrl url(text, QUrl::TolerantMode);
    *ok = text.isEmpty() || url.isValid();
    return *ok ? url : QUrl();
}

} // namespace

WM_DEFINE_TEXT_ENCODINGS(QUrl, urlText(value), urlFromText)
