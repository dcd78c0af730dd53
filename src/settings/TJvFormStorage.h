#pragma once

#include <QString>
#include <QStringList>
#include <Qt>
#include <optional>

class QComboBox;
class QWidget;
class TJvAppXMLFileStorage;

// Keeps a window's placement and some of its controls' properties in a
// settings store: restored when the window is first shown, saved when it
// closes (or is destroyed).
class TJvFormStorage {
public:
    TJvFormStorage(QWidget *form, TJvAppXMLFileStorage *storage);

    // "%FORM_NAME%" stands for the window's name.
    QString AppStoragePath = QStringLiteral("%FORM_NAME%\\");
    // "control.Property": "Items" of a combo box, "Text" of a line edit.
    QStringList StoredProps;

    void RestoreFormPlacement();
    void SaveFormPlacement();
    bool Restored() const { return FRestored; }
    bool Saved() const { return FSaved; }

private:
    QString Path(const QString &name) const;
    void RestorePlacement();
    void SavePlacement();
    void RestoreProperty(const QString &property);
    void SaveProperty(const QString &property);

    QWidget *FForm;
    TJvAppXMLFileStorage *FStorage;
    bool FRestored = false;
    bool FSaved = false;
};

// Adds the text where it belongs in a list kept in order without regard to
// letter case.
void InsertSorted(QComboBox *combo, const QString &text);

// The window's show state as stored: 1 normal, 2 minimised, 3 maximised.
int ShowCmdOfState(Qt::WindowStates state);
// The state a stored show command asks for; nothing for unknown numbers.
std::optional<Qt::WindowState> StateOfShowCmd(int showCmd);
