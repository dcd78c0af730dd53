// Any bytes as the settings file: read, values looked up, written out as text.
#include "TJvAppXMLFileStorage.h"

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString file = QDir::temp().filePath(QStringLiteral("lekmora-fuzz-%1.xml").arg(getpid()));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 0;
        out.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    TJvAppXMLFileStorage storage(file);
    storage.WriteOnDestroy = false;
    (void)storage.ReadString(QStringLiteral("Form1\\edtApiURL_Text"));
    (void)storage.ReadString(QStringLiteral("Form1\\cmbOnline_Items\\Count"));
    (void)storage.ChildNames(QStringLiteral("Form1\\cmbOnline_Items"));
    storage.WriteString(QStringLiteral("Form1\\cmbOnline_Items\\Item0"), QStringLiteral("x"));
    (void)storage.Serialize();
    return 0;
}
