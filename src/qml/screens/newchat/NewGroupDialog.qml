import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A new group: its name and the members, picked from the contacts that have
// a key (the group's messages are sealed for each of them).
AppDialog {
    id: dialog
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 440, 460)
    title: S.newGroup

    property var candidates: []
    property var picked: ({})
    readonly property int pickedCount: Object.keys(picked).length
    readonly property bool ready: groupName.text.trim() !== "" && pickedCount > 0

    // Before it shows, so nothing typed while it opens is emptied.
    onAboutToShow: {
        groupName.text = ""
        picked = {}
        candidates = Chats.groupCandidates()
        groupName.forceActiveFocus()
    }

    function toggle(chatId, on) {
        const next = Object.assign({}, picked)
        if (on)
            next[chatId] = true
        else
            delete next[chatId]
        picked = next
    }

    function create() {
        if (!ready)
            return
        Chats.createGroup(groupName.text, Object.keys(picked))
        dialog.close()
    }

    ColumnLayout {
        width: parent.width
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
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
        Label {
            text: S.t("groupMembers")
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            visible: dialog.candidates.length === 0
            Layout.fillWidth: true
            text: S.t("groupNeedsContacts")
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
        ListView {
            id: memberList
            objectName: "groupMemberList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 240)
            clip: true
            model: dialog.candidates
            Accessible.role: Accessible.List
            Accessible.name: S.t("groupMembers")
            delegate: CheckDelegate {
                required property var modelData
                width: ListView.view.width
                text: modelData.name
                objectName: "member_" + modelData.chatId
                Accessible.role: Accessible.CheckBox
                Accessible.name: modelData.name
                checked: dialog.picked[modelData.chatId] === true
                onToggled: dialog.toggle(modelData.chatId, checked)
            }
        }
    }
    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.create
        actEnabled: dialog.ready
        onDismissed: dialog.close()
        onActed: dialog.create()
    }
}
