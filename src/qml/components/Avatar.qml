import QtQuick
import Corvane

// A circle with a name's initial, or an image when one is set.
Rectangle {
    id: avatar
    property string initial: "?"
    property color fill: Theme.primary
    property color textColor: "white"
    property string imagePath: ""
    property bool imageMissing: false
    implicitWidth: 44
    implicitHeight: 44
    radius: width / 2
    color: imageMissing ? Theme.surfaceContainerHighest : fill
    clip: true
    Text {
        anchors.centerIn: parent
        visible: avatar.imagePath === ""
        text: avatar.initial
        color: avatar.textColor
        font.pixelSize: avatar.width * 0.42
        font.weight: Font.DemiBold
    }
    Image {
        anchors.fill: parent
        visible: avatar.imagePath !== "" && status === Image.Ready
        source: avatar.imagePath === "" ? "" : "file://" + avatar.imagePath
        fillMode: Image.PreserveAspectCrop
        onStatusChanged: avatar.imageMissing = avatar.imagePath !== "" && status === Image.Error
    }
}
