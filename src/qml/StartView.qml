import QtQuick
import QtQuick.Controls
import Corvane

Rectangle {
    color: Theme.surface
    Image {
        anchors.centerIn: parent
        source: "qrc:/qt/qml/Corvane/corvane.svg"
        sourceSize: Qt.size(72, 72)
        opacity: 0.85
    }
}
