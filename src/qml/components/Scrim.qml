import QtQuick

// What a modal dialog or sheet dims the window with: darker in both schemes
// (the style's own dimming lightens the dark scheme).
Rectangle {
    color: "#66000000"
    Behavior on opacity { NumberAnimation { duration: 150 } }
}
