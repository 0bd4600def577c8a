import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// Adds a direct chat from a name and a key, or from a pasted invite or
// contact string (read as soon as it is typed, until the user declines it).
AppDialog {
    id: dialog
    property bool autoParse: true
    readonly property alias parsedDialog: parsed
    readonly property bool holdsScheme: ContactReader.hasScheme(nameField.text, keyField.text)
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 480, 520)
    title: S.newChat

    // Before it shows: a field emptied once the opening animation has run
    // would lose what was typed meanwhile.
    // The fields are emptied before reading is turned back on, so a contact
    // string left from the last time is not offered again.
    onAboutToShow: {
        autoParse = false
        nameField.text = ""
        keyField.text = ""
        autoParse = true
        nameField.forceActiveFocus()
    }

    function tryAutoParse() {
        if (parsed.opened)
            return
        const contact = ContactReader.read(nameField.text, keyField.text)
        if (!contact.valid)
            return
        parsed.contactName = contact.name
        parsed.contactKey = contact.key
        parsed.shortKey = contact.shortKey
        parsed.open()
    }

    function fieldsChanged() {
        // Read the fields here: holdsScheme may not have caught up yet.
        if (autoParse && ContactReader.hasScheme(nameField.text, keyField.text))
            tryAutoParse()
    }

    function create() {
        const name = nameField.text.trim()
        if (name === "")
            return
        Chats.addChat(name, keyField.text)
        dialog.close()
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Label { text: "👤"; font.pixelSize: 18 }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                placeholderText: S.contactName
                Accessible.name: S.contactName
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextChanged: dialog.fieldsChanged()
                onAccepted: dialog.create()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "🔑"; font.pixelSize: 18; Layout.alignment: Qt.AlignTop; Layout.topMargin: 12 }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 72
                TextArea {
                    id: keyField
                    objectName: "keyField"
                    placeholderText: S.pasteContactPublicKey
                    wrapMode: TextEdit.WrapAnywhere
                    Accessible.name: S.publicKey
                    Keys.onReturnPressed: (event) => { event.accepted = true; dialog.create() }
                    onTextChanged: dialog.fieldsChanged()
                }
            }
        }
        Button {
            objectName: "addContactButton"
            visible: !dialog.autoParse && dialog.holdsScheme
            flat: true
            text: "👤+  " + S.addContact
            Accessible.name: S.addContact
            Material.foreground: Theme.primary
            onClicked: dialog.tryAutoParse()
        }
    }

    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.create
        actEnabled: nameField.text.trim() !== ""
        onDismissed: dialog.close()
        onActed: dialog.create()
    }

    ParsedContactDialog {
        id: parsed
        objectName: "parsedContactDialog"
        onDeclined: dialog.autoParse = false
        onAccepted: {
            Chats.addChat(contactName, contactKey)
            dialog.close()
        }
    }
}
