import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

Page {
    id: page
    required property string chatId
    required property string chatName
    required property string ownKey
    required property string peerKey
    // A Conversation.Trust value.
    required property int trust
    // Another key that claims this contact and waits for a decision; the
    // fingerprints are then those of that key.
    property string pendingKey: ""
    readonly property bool keyChange: pendingKey !== ""
    readonly property string comparedKey: keyChange ? pendingKey : peerKey
    readonly property bool rtl: S.languageCode === "ar"
    background: Rectangle { color: Theme.surface }

    readonly property var looks: ({
        verified: { label: S.verifiedContact, back: Theme.tertiaryContainer, fore: Theme.onTertiaryContainer, glyph: "✔" },
        unverified: { label: S.keyNotVerified, back: Theme.secondaryContainer, fore: Theme.onSecondaryContainer, glyph: "ⓘ" },
        changed: { label: S.keyChanged, back: Theme.errorContainer, fore: Theme.onErrorContainer, glyph: "⚠" },
        blocked: { label: S.blockedContact, back: Theme.surfaceContainerHighest, fore: Theme.onSurfaceVariant, glyph: "⊘" }
    })
    readonly property var level: keyChange || trust === Conversation.Changed ? looks.changed
        : trust === Conversation.Verified ? looks.verified
        : trust === Conversation.Blocked ? looks.blocked
        : looks.unverified

    function decideKeyChange(accept) {
        const window = ApplicationWindow.window
        if (accept)
            Chats.acceptPeerKey(page.chatId)
        else
            Chats.rejectPeerKey(page.chatId)
        window.showNotice(accept ? S.newKeyAccepted : S.newKeyRejected)
        window.closePage()
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            IconButton {
                glyph: page.rtl ? "→" : "←"
                tip: S.t("back")
                onClicked: ApplicationWindow.window.closePage()
            }
            Label {
                Layout.fillWidth: true
                text: S.verification + ": " + page.chatName
                font.pixelSize: 20
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        // Never wider than the page: no horizontal bar, whose unseen strip along
        // the bottom would take the clicks meant for a row there.
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14

            Item { Layout.preferredHeight: 4 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: bannerRow.implicitHeight + 24
                radius: 12
                color: page.level.back
                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Label { text: page.level.glyph; color: page.level.fore; font.pixelSize: 20 }
                    Label {
                        Layout.fillWidth: true
                        text: page.level.label
                        color: page.level.fore
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }

            Label {
                visible: page.keyChange
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: S.newKeyFingerprintHint
                wrapMode: Text.Wrap
            }

            Label { text: S.emojiFingerprint; font.weight: Font.DemiBold; Layout.leftMargin: 16; Layout.rightMargin: 16 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: 72
                radius: 12
                color: "transparent"
                border.color: Theme.outlineVariant
                Row {
                    anchors.centerIn: parent
                    spacing: 16
                    Repeater {
                        model: Fingerprints.emoji(page.ownKey, page.comparedKey)
                        Text { text: modelData; font.pixelSize: 32 }
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                text: S.compareWithPeer
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Label { text: S.numericFingerprint; font.weight: Font.DemiBold; Layout.leftMargin: 16; Layout.rightMargin: 16 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: numeric.implicitHeight + 24
                radius: 12
                color: "transparent"
                border.color: Theme.outlineVariant
                Label {
                    id: numeric
                    anchors.fill: parent
                    anchors.margins: 12
                    text: Fingerprints.numeric(page.ownKey, page.comparedKey)
                    font.family: "monospace"
                    font.pixelSize: 18
                    font.letterSpacing: 2
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                    LayoutMirroring.enabled: false
                }
            }
            Label {
                Layout.fillWidth: true
                text: S.groupsOfDigits
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Label { text: S.qrFingerprint; font.weight: Font.DemiBold; Layout.leftMargin: 16; Layout.rightMargin: 16 }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: hex.implicitHeight + 24
                radius: 12
                color: "transparent"
                border.color: Theme.outlineVariant
                Label {
                    id: hex
                    anchors.fill: parent
                    anchors.margins: 12
                    text: Fingerprints.hex(page.ownKey, page.comparedKey)
                    font.family: "monospace"
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.WrapAnywhere
                    LayoutMirroring.enabled: false
                }
            }

            FilledButton {
                visible: !page.keyChange && page.trust !== Conversation.Verified
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: "✔  " + S.confirmMatch
                Accessible.name: S.confirmMatch
                onClicked: {
                    const window = ApplicationWindow.window
                    Chats.markVerified(page.chatId)
                    window.showNotice(S.verifiedContact)
                    window.closePage()
                }
            }

            RowLayout {
                visible: page.keyChange
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 12
                FilledButton {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: S.acceptNewKey
                    Accessible.name: text
                    onClicked: page.decideKeyChange(true)
                }
                Button {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: S.rejectNewKey
                    Accessible.name: text
                    onClicked: page.decideKeyChange(false)
                }
            }

            // A key waiting for a decision is explained at the top already.
            Rectangle {
                visible: !page.keyChange && page.trust === Conversation.Changed
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: warnRow.implicitHeight + 24
                radius: 12
                color: Theme.errorContainer
                RowLayout {
                    id: warnRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Label { text: "⚠"; color: Theme.onErrorContainer; font.pixelSize: 20 }
                    Label {
                        Layout.fillWidth: true
                        text: S.keyChangedWarning
                        color: Theme.onErrorContainer
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }
}
