// Byte texts of the language file and the server to Qt strings and back: UTF-8 where the bytes
// are valid UTF-8, else Latin-1, so old language files show their umlauts.

#include "core/qt/qt_text.h"

#include <QStringDecoder>

QString ToQString(const std::string& text) {
  const QByteArrayView bytes(text.data(), static_cast<qsizetype>(text.size()));
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = utf8.decode(bytes);
  if (!utf8.hasError()) return s;
  return QString::fromLatin1(bytes);
}

QString ToQString(const char* text) { return ToQString(std::string(text ? text : "")); }

std::string FromQString(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() > 0xFF) return text.toStdString();
  }
  return text.toLatin1().toStdString();
}
