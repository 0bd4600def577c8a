import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

AppDialog {
    id: dialog
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 440, 460)
    title: S.newGroup

    // Before it shows, so nothing typed while it opens is emptied.
    onAboutToShow: {
        groupName.text = ""
        groupName.forceActiveFocus()
    }

    function create() {
        if (groupName.text.trim() === "")
            return
        Chats.createGroup(groupName.text)
        dialog.close()
    }

    RowLayout {
        width: parent.width
        Label { text: "👥"; font.pixelSize: 18 }
        TextField {
            id: groupName
            objectName: "groupNameField"
            Layout.fillWidth: true
            placeholderText: S.displayName
            Accessible.name: S.displayName
            onAccepted: dialog.create()
        }
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.create
        actEnabled: groupName.text.trim() !== ""
        onDismissed: dialog.close()
        onActed: dialog.create()
    }
}
