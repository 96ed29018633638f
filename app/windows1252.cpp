/*
 * Decodes the bytes to UTF-16 first, which QString then copies unchanged.
 */
#include "windows1252.h"

#include "codepage.h"

namespace vellumar {

QString FromWindows1252(std::string_view bytes) {
  return QString::fromStdU16String(Windows1252Text(bytes));
}

}  // namespace vellumar
