import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A group's members and their verification; an admin renames the group,
// adds and removes members; every member can leave.
AppDialog {
    id: dialog
    property alias groupId: info.groupId
    width: Math.min(Overlay.overlay ? Overlay.overlay.width - 48 : 460, 480)
    title: S.t("groupInfo")

    GroupInfo { id: info }

    property var candidates: []
    property var picked: ({})

    onOpened: {
        nameField.text = info.name
        candidates = info.candidates()
        picked = {}
    }
    onClosed: destroy()

    ColumnLayout {
        width: parent.width
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            visible: info.isAdmin
            TextField {
                id: nameField
                objectName: "groupRenameField"
                Layout.fillWidth: true
                placeholderText: S.displayName
                Accessible.name: S.displayName
            }
            Button {
                objectName: "groupRenameButton"
                text: S.t("groupRename")
                Accessible.name: text
                enabled: nameField.text.trim() !== "" && nameField.text.trim() !== info.name
                onClicked: info.rename(nameField.text)
            }
        }

        Label {
            text: S.t("groupMembers")
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        ListView {
            objectName: "groupInfoMembers"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 220)
            clip: true
            model: info.members
            Accessible.role: Accessible.List
            Accessible.name: S.t("groupMembers")
            delegate: ItemDelegate {
                id: memberRow
                required property var modelData
                width: ListView.view.width
                readonly property string memberState: (modelData.admin ? S.t("groupAdmin") + " · " : "")
                                                + (modelData.verified ? S.verifiedContact : S.unverified)
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.name + ", " + memberState
                contentItem: RowLayout {
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label { text: memberRow.modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label {
                            text: memberRow.memberState
                            font.pixelSize: 11
                            color: memberRow.modelData.verified ? Theme.primary : Theme.onSurfaceVariant
                        }
                    }
                    Button {
                        objectName: "remove_" + memberRow.modelData.userId
                        visible: info.isAdmin && !memberRow.modelData.isMe
                        flat: true
                        text: S.t("groupRemoveMember")
                        Accessible.name: S.t("groupRemoveMember") + " " + memberRow.modelData.name
                        onClicked: info.removeMember(memberRow.modelData.userId)
                    }
                }
            }
        }

        Label {
            visible: info.isAdmin && dialog.candidates.length > 0
            text: S.t("groupAddMembers")
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Repeater {
            model: info.isAdmin ? dialog.candidates : []
            delegate: CheckDelegate {
                required property var modelData
                Layout.fillWidth: true
                text: modelData.name
                objectName: "add_" + modelData.chatId
                Accessible.role: Accessible.CheckBox
                Accessible.name: modelData.name
                onToggled: {
                    const next = Object.assign({}, dialog.picked)
                    if (checked)
                        next[modelData.chatId] = true
                    else
                        delete next[modelData.chatId]
                    dialog.picked = next
                }
            }
        }
        Button {
            objectName: "groupAddButton"
            visible: info.isAdmin && dialog.candidates.length > 0
            enabled: Object.keys(dialog.picked).length > 0
            text: S.t("groupAddMembers")
            Accessible.name: text
            onClicked: {
                info.addMembers(Object.keys(dialog.picked))
                dialog.close()
            }
        }
    }

    footer: ConfirmButtons {
        dismissText: S.cancel
        actText: S.t("groupLeave")
        actEnabled: info.isMember
        onDismissed: dialog.close()
        onActed: {
            info.leave()
            dialog.close()
        }
    }
}
