import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

Page {
    id: page
    background: Rectangle { color: Theme.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 12

        Item { Layout.preferredHeight: 24 }
        Image {
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/qt/qml/Corvane/corvane.svg"
            sourceSize: Qt.size(64, 64)
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: S.appName
            font.pixelSize: 28
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: S.tagline
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        Item { Layout.fillHeight: true }

        TextField {
            id: nameField
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            placeholderText: S.displayName
            enabled: !Registration.busy
            focus: true
            Accessible.name: S.displayName
            onAccepted: Registration.start(text)
            Component.onCompleted: forceActiveFocus()
        }
        FilledButton {
            id: createButton
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            enabled: !Registration.busy
            text: Registration.busy ? "" : S.createAccount
            Accessible.name: S.createAccount
            onClicked: Registration.start(nameField.text)
            BusyIndicator {
                anchors.centerIn: parent
                width: 20
                height: 20
                running: Registration.busy
                visible: running
            }
        }
        Button {
            objectName: "haveAccountButton"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            enabled: !Registration.busy && !Backup.busy
            text: S.alreadyHaveAccount
            Accessible.name: text
            onClicked: recoveryDialog.open()
        }
        ProgressBar {
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            visible: Registration.busy
            value: Registration.progress
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: Registration.busy
            text: Registration.statusText !== "" ? Registration.statusText : S.enterNameToStart
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            horizontalAlignment: Text.AlignHCenter
            visible: Registration.errorText !== ""
            text: Registration.errorText
            color: Theme.error
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Item { Layout.preferredHeight: 16 }
    }

    RecoveryDialog { id: recoveryDialog; objectName: "recoveryDialog" }
}
