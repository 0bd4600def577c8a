import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A message looked into: when it was sent or received, when it was
// delivered and read (as far as known), and how it travelled: how it was
// sealed, whether it waited in the outbox and how many tries it took.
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
            objectName: "infoDeliveredValue"
            visible: dialog.info.outgoing
            Layout.fillWidth: true
            // The time when a receipt said so; a check alone when the history
            // kept no time.
            text: dialog.info.deliveredAt !== "" ? dialog.info.deliveredAt
                                                  : (dialog.info.delivered ? "✓" : S.t("infoNotYet"))
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: S.t("infoDelivered") + ": " + text
        }
        Label {
            visible: dialog.info.outgoing || dialog.info.read
            text: S.t("infoRead")
            color: Theme.onSurfaceVariant
        }
        Label {
            objectName: "infoReadValue"
            visible: dialog.info.outgoing || dialog.info.read
            Layout.fillWidth: true
            text: dialog.info.readAt !== "" ? dialog.info.readAt
                                             : (dialog.info.read ? "✓✓" : S.t("infoNotYet"))
            wrapMode: Text.Wrap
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
            text: {
                const how = S.t(dialog.info.travel)
                const lines = [dialog.info.recipients > 0 ? how.arg(dialog.info.recipients) : how]
                if (dialog.info.waited)
                    lines.push(S.t("travelWaited"))
                return lines.join("\n")
            }
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            visible: dialog.info.outgoing && dialog.info.tries > 1
            text: S.t("infoTries")
            color: Theme.onSurfaceVariant
        }
        Label {
            objectName: "infoTriesValue"
            visible: dialog.info.outgoing && dialog.info.tries > 1
            text: dialog.info.tries
            Accessible.role: Accessible.StaticText
            Accessible.name: S.t("infoTries") + ": " + text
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
