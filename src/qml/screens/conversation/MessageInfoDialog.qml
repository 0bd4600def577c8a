import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A message looked into: when it was sent or received, whether it was
// delivered and read, and how the chat's messages travel.
AppDialog {
    id: dialog
    // Conversation.info() of the message.
    required property var info
    width: Math.min(parent.width - 48, 420)
    title: S.t("messageInfo")
    onClosed: destroy()

    GridLayout {
        width: parent.width
        columns: 2
        columnSpacing: 16
        rowSpacing: 8
        Label {
            text: dialog.info.outgoing ? S.t("infoSent") : S.t("infoReceived")
            color: Theme.onSurfaceVariant
        }
        Label {
            objectName: "infoSentValue"
            Layout.fillWidth: true
            text: dialog.info.sent
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            visible: dialog.info.outgoing
            text: S.t("infoDelivered")
            color: Theme.onSurfaceVariant
        }
        Label {
            visible: dialog.info.outgoing
            text: dialog.info.delivered ? "✓" : S.t("infoNotYet")
            Accessible.role: Accessible.StaticText
            Accessible.name: S.t("infoDelivered") + ": " + text
        }
        Label {
            visible: dialog.info.outgoing
            text: S.t("infoRead")
            color: Theme.onSurfaceVariant
        }
        Label {
            visible: dialog.info.outgoing
            text: dialog.info.read ? "✓✓" : S.t("infoNotYet")
            Accessible.role: Accessible.StaticText
            Accessible.name: S.t("infoRead") + ": " + text
        }
        Label {
            Layout.alignment: Qt.AlignTop
            text: S.t("infoTravel")
            color: Theme.onSurfaceVariant
        }
        Label {
            objectName: "infoTravelValue"
            Layout.fillWidth: true
            text: S.t(dialog.info.travel)
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        Button {
            text: S.close
            flat: true
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
