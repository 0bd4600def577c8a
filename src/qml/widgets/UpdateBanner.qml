import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// The self-update's strip at the top of the chat list: nothing while there
// is nothing to say, the offer, a thin progress bar while the release
// downloads and unpacks, or the error with a way to check again. It shows
// the update store's state; its buttons call the store.
Item {
    id: banner
    objectName: "updateBanner"
    property string status: Updates.status
    property string latestVersion: Updates.latestVersion
    property string changelog: Updates.changelogPreview
    property real progress: Updates.downloadProgress
    property string errorMessage: Updates.errorMessage
    property bool managedBySystem: Updates.managedBySystem

    readonly property bool showsProgress: status === "downloading" || status === "extracting"
    implicitHeight: showsProgress ? bar.implicitHeight
                  : status === "available" ? offer.implicitHeight
                  : status === "error" ? failure.implicitHeight : 0
    height: implicitHeight
    visible: implicitHeight > 0

    ProgressBar {
        id: bar
        objectName: "updateProgress"
        visible: banner.showsProgress
        width: parent.width
        from: 0
        to: 1
        value: banner.progress
        indeterminate: banner.status === "extracting"
        Material.accent: Theme.primary
        Accessible.role: Accessible.ProgressBar
        Accessible.name: banner.status === "extracting" ? S.t("updateExtracting") : S.t("updateDownloading")
    }

    Rectangle {
        id: offer
        objectName: "updateOffer"
        visible: banner.status === "available"
        width: parent.width
        implicitHeight: offerRow.implicitHeight + 20
        color: Theme.primary
        RowLayout {
            id: offerRow
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            // A system-update mark: an arrow into a tray.
            Item {
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: 24
                implicitHeight: 24
                Accessible.ignored: true
                Text {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: -3
                    text: "↓"
                    font.pixelSize: 18
                    font.bold: true
                    color: Theme.onPrimary
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 18
                    height: 2
                    radius: 1
                    color: Theme.onPrimary
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Label {
                    objectName: "updateTitle"
                    Layout.fillWidth: true
                    text: S.updateAvailable + ": " + banner.latestVersion
                    font.weight: Font.Bold
                    color: Theme.onPrimary
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "updateChangelog"
                    Layout.fillWidth: true
                    visible: banner.changelog.length > 0
                    text: banner.changelog
                    font.pixelSize: 12
                    color: Theme.onPrimary
                    opacity: 0.8
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "updateFromSystem"
                    Layout.fillWidth: true
                    visible: banner.managedBySystem
                    text: S.updateFromSystem
                    font.pixelSize: 12
                    color: Theme.onPrimary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Button {
                objectName: "updateButton"
                visible: !banner.managedBySystem
                flat: true
                text: S.updateButton
                font.weight: Font.Bold
                Material.foreground: Theme.onPrimary
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: Updates.downloadAndPrepareUpdate()
            }
        }
    }

    Rectangle {
        id: failure
        objectName: "updateFailure"
        visible: banner.status === "error"
        width: parent.width
        implicitHeight: failureRow.implicitHeight + 16
        color: Theme.errorContainer
        RowLayout {
            id: failureRow
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            Text {
                text: "⚠"
                font.pixelSize: 20
                color: Theme.error
                Accessible.ignored: true
            }
            Label {
                objectName: "updateErrorText"
                Layout.fillWidth: true
                text: banner.errorMessage.length > 0 ? banner.errorMessage : S.updateError
                color: Theme.onErrorContainer
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Button {
                objectName: "retryButton"
                flat: true
                text: S.retry
                Material.foreground: Theme.onErrorContainer
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: Updates.checkForUpdates()
            }
        }
    }
}
