import QtQuick
import QtQuick.Controls
import Corvane

// The user's own name for a chat: it wins over the name the contact sends.
AppDialog {
    id: dialog
    property string chatId
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 440, 440)
    title: S.t("renameChat")

    onOpened: {
        nameField.text = Chats.nameOf(chatId)
        nameField.selectAll()
        nameField.forceActiveFocus()
    }

    function save() {
        if (nameField.text.trim() === "")
            return
        Chats.renameChat(chatId, nameField.text)
        dialog.close()
    }

    TextField {
        id: nameField
        objectName: "renameField"
        width: parent.width
        placeholderText: S.contactName
        Accessible.name: S.contactName
        onAccepted: dialog.save()
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.save
        actEnabled: nameField.text.trim() !== ""
        onDismissed: dialog.close()
        onActed: dialog.save()
    }
}
