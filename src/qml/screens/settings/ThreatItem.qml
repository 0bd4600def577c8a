import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// One threat: its title, its impact as a coloured label, its description.
ColumnLayout {
    id: item
    property string title
    property string impact
    property string description
    readonly property string tone: Settings.impactTone(impact)
    readonly property var colours: tone === "low" ? [Theme.tertiary, Theme.tertiaryContainer]
        : tone === "medium" ? [Theme.secondary, Theme.secondaryContainer]
        : [Theme.error, Theme.errorContainer]
    spacing: 4
    Layout.fillWidth: true
    Accessible.role: Accessible.Grouping
    Accessible.name: title + ": " + impact
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: item.title
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        Rectangle {
            objectName: "impactLabel"
            // On the title's first line: a wrapping title's height is not
            // known to the layout until its width is, so centring it on the
            // row put the label lines below its title.
            Layout.alignment: Qt.AlignTop
            implicitWidth: impactText.implicitWidth + 16
            implicitHeight: impactText.implicitHeight + 6
            radius: 8
            color: item.colours[1]
            Label {
                id: impactText
                anchors.centerIn: parent
                text: item.impact
                color: item.colours[0]
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
        }
    }
    Label {
        Layout.fillWidth: true
        text: item.description
        font.pixelSize: 13
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
}
