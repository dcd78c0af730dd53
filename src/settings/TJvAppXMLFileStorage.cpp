#include "TJvAppXMLFileStorage.h"

#include "platform/TextEncoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <pugixml.hpp>

namespace {

QStringList PathParts(const QString &path) {
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList parts;
    for (const QString &part : path.split(separators, Qt::SkipEmptyParts))
        parts << TJvAppXMLFileStorage::SanitizeName(part);
    return parts;
}

// The value of the encoding pseudo-attribute of a leading XML declaration.
QString DeclaredEncoding(const QByteArray &bytes) {
    if (!bytes.startsWith("<?xml"))
        return {};
    const qsizetype end = bytes.indexOf("?>");
    static const QRegularExpression encoding(
        QStringLiteral("encoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    return encoding.match(QString::fromLatin1(bytes.left(end))).captured(1);
}

void AppendEscaped(QString &out, const QString &text) {
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        case u'\'':
            out += QLatin1String("&apos;");
            break;
        default:
            out += c;
        }
    }
}

QString Utf8(const char *text) {
    return QString::fromUtf8(text);
}

// One element per line, two blanks per level, lines ending in CR LF.
void WriteNode(QString &out, const pugi::xml_node &node, int depth) {
    const QString indent(depth * 2, QLatin1Char(' '));
    switch (node.type()) {
    case pugi::node_comment:
        out += indent + QLatin1String("<!--") + Utf8(node.value()) + QLatin1String("-->\r\n");
        return;
    case pugi::node_element:
        break;
    default:
        return;
    }
    out += indent + QLatin1Char('<') + Utf8(node.name());
    for (const pugi::xml_attribute &attribute : node.attributes()) {
        out += QLatin1Char(' ') + Utf8(attribute.name()) + QLatin1String("=\"");
        AppendEscaped(out, Utf8(attribute.value()));
        out += QLatin1Char('"');
    }
    bool hasElements = false;
    QString text;
    for (const pugi::xml_node &child : node.children()) {
        if (child.type() == pugi::node_element || child.type() == pugi::node_comment)
            hasElements = true;
        else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += Utf8(child.value());
    }
    if (!hasElements) {
        if (text.isEmpty()) {
            out += QLatin1String("/>\r\n");
        } else {
            out += QLatin1Char('>');
            AppendEscaped(out, text);
            out += QLatin1String("</") + Utf8(node.name()) + QLatin1String(">\r\n");
        }
        return;
    }
    out += QLatin1String(">\r\n");
    for (const pugi::xml_node &child : node.children())
        WriteNode(out, child, depth + 1);
    out += indent + QLatin1String("</") + Utf8(node.name()) + QLatin1String(">\r\n");
}

} // namespace

TJvAppXMLFileStorage::TJvAppXMLFileStorage(QString fileName, QString rootNodeName)
    : FFileName(std::move(fileName))
    , FRootNodeName(std::move(rootNodeName))
    , FDocument(std::make_unique<pugi::xml_document>()) {
    Load();
}

TJvAppXMLFileStorage::~TJvAppXMLFileStorage() {
    if (WriteOnDestroy)
        Flush();
}

QString TJvAppXMLFileStorage::SanitizeName(const QString &name) {
    QString safe = name;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool allowed = u == u'-' || u == u'.' || (u >= u'0' && u <= u':') ||
                             (u >= u'A' && u <= u'Z') || u == u'_' || (u >= u'a' && u <= u'z');
        if (!allowed)
            c = QLatin1Char('_');
    }
    return safe;
}

void TJvAppXMLFileStorage::Load() {
    FEncoding = ActiveAnsiCodePage();
    QFile file(FFileName);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        FUnreadable = true;
        return;
    }
    const QByteArray bytes = file.readAll();
    QString text;
    QString encoding = DeclaredEncoding(bytes);
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
        if (encoding.isEmpty())
            encoding = QStringLiteral("UTF-8");
    } else if (!encoding.isEmpty()) {
        const std::optional<QString> decoded = DecodeWithCharset(bytes, encoding);
        if (!decoded) {
            FUnreadable = true;
            return;
        }
        text = *decoded;
    } else if (IsValidUtf8(bytes)) {
        text = QString::fromUtf8(bytes);
        encoding = QStringLiteral("UTF-8");
    } else {
        text = FromCodePageBytes(bytes, FEncoding); // read in the ANSI code page
        encoding = FEncoding;
    }
    const QByteArray utf8 = text.toUtf8();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(
        utf8.constData(), std::size_t(utf8.size()),
        pugi::parse_default | pugi::parse_declaration | pugi::parse_comments, pugi::encoding_utf8);
    if (!parsed || !document.document_element()) {
        FUnreadable = true;
        return;
    }
    FDocument->reset(document);
    FEncoding = encoding;
}

pugi::xml_node TJvAppXMLFileStorage::Find(const QString &path) const {
    pugi::xml_node node = FDocument->child(FRootNodeName.toUtf8().constData());
    for (const QString &part : PathParts(path)) {
        if (!node)
            break;
        node = node.child(part.toUtf8().constData());
    }
    return node;
}

pugi::xml_node TJvAppXMLFileStorage::FindOrCreate(const QString &path) {
    const QByteArray rootName = FRootNodeName.toUtf8();
    pugi::xml_node node = FDocument->child(rootName.constData());
    if (!node)
        node = FDocument->append_child(rootName.constData());
    for (const QString &part : PathParts(path)) {
        const QByteArray name = part.toUtf8();
        pugi::xml_node child = node.child(name.constData());
        node = child ? child : node.append_child(name.constData());
    }
    return node;
}

std::optional<QString> TJvAppXMLFileStorage::ReadString(const QString &path) const {
    const pugi::xml_node node = Find(path);
    if (!node)
        return std::nullopt;
    return Utf8(node.text().get());
}

void TJvAppXMLFileStorage::WriteString(const QString &path, const QString &value) {
    pugi::xml_node node = FindOrCreate(path);
    // A value replaces whatever the element held.
    while (pugi::xml_node child = node.first_child())
        node.remove_child(child);
    if (!value.isEmpty())
        node.text().set(value.toUtf8().constData());
}

bool TJvAppXMLFileStorage::ValueExists(const QString &path) const {
    return bool(Find(path));
}

void TJvAppXMLFileStorage::DeleteValue(const QString &path) {
    pugi::xml_node node = Find(path);
    if (node)
        node.parent().remove_child(node);
}

QStringList TJvAppXMLFileStorage::ChildNames(const QString &path) const {
    QStringList names;
    for (const pugi::xml_node &child : Find(path).children()) {
        if (child.type() == pugi::node_element)
            names << Utf8(child.name());
    }
    return names;
}

QString TJvAppXMLFileStorage::Serialize() const {
    QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\" standalone=\"no\"?>\r\n")
                      .arg(FEncoding);
    for (const pugi::xml_node &node : FDocument->children())
        WriteNode(out, node, 0);
    return out;
}

bool TJvAppXMLFileStorage::Flush() {
    const QFileInfo info(FFileName);
    // A file marked read-only is never written (also not by an administrator,
    // whom the system would let).
    if (info.exists() && !(info.permissions() & QFileDevice::WriteOwner))
        return false;
    QDir().mkpath(info.absolutePath());
    if (FUnreadable && info.exists()) {
        // Keep what could not be read, so hand edits are not lost.
        QString aside = FFileName + QLatin1String(".bad");
        for (int n = 1; QFileInfo::exists(aside); ++n)
            aside = FFileName + QStringLiteral(".bad%1").arg(n);
        if (!QFile::rename(FFileName, aside))
            return false;
        FUnreadable = false;
    }
    // Written whole to a file beside it, then put in its place in one step.
    QSaveFile file(FFileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(ToCodePageBytesForXml(Serialize(), FEncoding));
    return file.commit();
}
