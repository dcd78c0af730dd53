#include "TJvFormStorage.h"

#include "TJvAppXMLFileStorage.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRect>
#include <QScreen>
#include <QSignalBlocker>
#include <QWidget>

namespace {

QString DesktopSuffix() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize desktop = screen ? screen->virtualSize() : QSize();
    // "(WxH)", made safe for an element name: "_WxH_".
    return TJvAppXMLFileStorage::SanitizeName(
        QStringLiteral("(%1x%2)").arg(desktop.width()).arg(desktop.height()));
}

int PixelsPerInch(const QWidget *form) {
    const QScreen *screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    return screen ? qRound(screen->logicalDotsPerInch()) : 96;
}

std::optional<QList<int>> FourNumbers(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    const QStringList parts = text->split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    QList<int> numbers;
    for (const QString &part : parts) {
        bool ok = false;
        numbers << part.trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

bool OnSomeScreen(const QPoint &point) {
    return QGuiApplication::screenAt(point) != nullptr;
}

} // namespace

void InsertSorted(QComboBox *combo, const QString &text) {
    int index = 0;
    while (index < combo->count() && combo->itemText(index).compare(text, Qt::CaseInsensitive) <= 0)
        ++index;
    combo->insertItem(index, text);
}

int ShowCmdOfState(Qt::WindowStates state) {
    if (state & Qt::WindowMinimized)
        return 2;
    if (state & Qt::WindowMaximized)
        return 3;
    return 1;
}

std::optional<Qt::WindowState> StateOfShowCmd(int showCmd) {
    switch (showCmd) {
    case 1:
    case 5:
    case 9:
        return Qt::WindowNoState;
    case 2:
    case 6:
    case 7:
        return Qt::WindowMinimized;
    case 3:
        return Qt::WindowMaximized;
    default:
        return std::nullopt;
    }
}

TJvFormStorage::TJvFormStorage(QWidget *form, TJvAppXMLFileStorage *storage)
    : FForm(form)
    , FStorage(storage) {}

QString TJvFormStorage::Path(const QString &name) const {
    QString section = AppStoragePath;
    section.replace(QLatin1String("%FORM_NAME%"), FForm->objectName());
    return section + name;
}

void TJvFormStorage::RestoreFormPlacement() {
    FRestored = true;
    if (!FStorage)
        return;
    bool versionOk = true;
    const int version = FStorage->ReadString(Path(QStringLiteral("FormVersion")))
                            .value_or(QStringLiteral("0"))
                            .toInt(&versionOk);
    if (!versionOk || version < 0)
        return;
    RestorePlacement();
    for (const QString &property : StoredProps)
        RestoreProperty(property);
}

void TJvFormStorage::RestorePlacement() {
    const QString suffix = DesktopSuffix();
    const auto read = [this, &suffix](const QString &name) {
        std::optional<QString> value = FStorage->ReadString(Path(name + suffix));
        return value ? value : FStorage->ReadString(Path(name));
    };
    const std::optional<QList<int>> normal = FourNumbers(read(QStringLiteral("NormPos")));
    const std::optional<QString> density =
        FStorage->ReadString(Path(QStringLiteral("PixelsPerInch")));
    if (normal && density && density->toInt() == PixelsPerInch(FForm)) {
        const QRect rect(QPoint((*normal)[0], (*normal)[1]),
                         QPoint((*normal)[2] - 1, (*normal)[3] - 1));
        if ((*normal)[0] < (*normal)[2] && (*normal)[1] < (*normal)[3] &&
            OnSomeScreen(rect.topLeft()) && OnSomeScreen(rect.bottomRight()))
            FForm->setGeometry(rect);
    }
    const std::optional<QString> showCmd = FStorage->ReadString(Path(QStringLiteral("ShowCmd")));
    if (!showCmd)
        return;
    const std::optional<Qt::WindowState> state = StateOfShowCmd(showCmd->toInt());
    if (!state)
        return;
    if (*state == Qt::WindowMinimized) {
        // A main window stored minimised opens normal, and then minimises.
        FForm->setWindowState(Qt::WindowNoState);
        FForm->setWindowState(Qt::WindowMinimized);
    } else {
        FForm->setWindowState(*state);
    }
}

void TJvFormStorage::RestoreProperty(const QString &property) {
    const QStringList parts = property.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return;
    const QString entry = Path(parts[0] + QLatin1Char('_') + parts[1]);
    if (!FStorage->ValueExists(entry))
        return; // the property keeps its value
    if (auto *combo = FForm->findChild<QComboBox *>(parts[0]);
        combo && parts[1] == QLatin1String("Items")) {
        QStringList items;
        if (const std::optional<QString> count =
                FStorage->ReadString(entry + QLatin1String("\\Count"))) {
            const int n = count->toInt();
            for (int i = 0; i < n; ++i)
                items << FStorage->ReadString(entry + QStringLiteral("\\Item%1").arg(i))
                             .value_or(QString());
        } else {
            items = FStorage->ReadString(entry).value_or(QString()).split(QLatin1Char('\n'),
                                                                          Qt::SkipEmptyParts);
            for (QString &item : items)
                item.remove(QLatin1Char('\r'));
        }
        // The list is replaced; the text in the field stays, and no entry is chosen.
        const QSignalBlocker quiet(combo);
        const QString text = combo->currentText();
        combo->clear();
        for (const QString &item : items)
            InsertSorted(combo, item);
        combo->setCurrentIndex(-1);
        combo->setEditText(text);
    } else if (auto *edit = FForm->findChild<QLineEdit *>(parts[0]);
               edit && parts[1] == QLatin1String("Text")) {
        edit->setText(FStorage->ReadString(entry).value_or(QString()));
    }
}

void TJvFormStorage::SaveFormPlacement() {
    FSaved = true;
    if (!FStorage)
        return;
    FStorage->WriteString(Path(QStringLiteral("FormVersion")), QStringLiteral("0"));
    if (!FRestored)
        return;
    SavePlacement();
    for (const QString &property : StoredProps)
        SaveProperty(property);
}

void TJvFormStorage::SavePlacement() {
    const QString suffix = DesktopSuffix();
    const QRect normal =
        FForm->isMaximized() || FForm->isMinimized() ? FForm->normalGeometry() : FForm->geometry();
    const QString normPos = QStringLiteral("%1,%2,%3,%4")
                                .arg(normal.left())
                                .arg(normal.top())
                                .arg(normal.left() + normal.width())
                                .arg(normal.top() + normal.height());
    const QString minMaxPos = QStringLiteral("-1,-1,-1,-1");
    FStorage->WriteString(Path(QStringLiteral("ShowCmd")),
                          QString::number(ShowCmdOfState(FForm->windowState())));
    FStorage->WriteString(Path(QStringLiteral("Flags")), QStringLiteral("0"));
    FStorage->WriteString(Path(QStringLiteral("PixelsPerInch")),
                          QString::number(PixelsPerInch(FForm)));
    FStorage->WriteString(Path(QStringLiteral("MinMaxPos") + suffix), minMaxPos);
    FStorage->WriteString(Path(QStringLiteral("MinMaxPos")), minMaxPos);
    FStorage->WriteString(Path(QStringLiteral("NormPos") + suffix), normPos);
    FStorage->WriteString(Path(QStringLiteral("NormPos")), normPos);
}

void TJvFormStorage::SaveProperty(const QString &property) {
    const QStringList parts = property.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return;
    const QString entry = Path(parts[0] + QLatin1Char('_') + parts[1]);
    if (auto *combo = FForm->findChild<QComboBox *>(parts[0]);
        combo && parts[1] == QLatin1String("Items")) {
        const int n = combo->count();
        for (int i = 0; i < n; ++i)
            FStorage->WriteString(entry + QStringLiteral("\\Item%1").arg(i), combo->itemText(i));
        // Items left over from a longer list go.
        for (int i = n; FStorage->ValueExists(entry + QStringLiteral("\\Item%1").arg(i)); ++i)
            FStorage->DeleteValue(entry + QStringLiteral("\\Item%1").arg(i));
        FStorage->WriteString(entry + QLatin1String("\\Count"), QString::number(n));
    } else if (auto *edit = FForm->findChild<QLineEdit *>(parts[0]);
               edit && parts[1] == QLatin1String("Text")) {
        FStorage->WriteString(entry, edit->text());
    }
}
