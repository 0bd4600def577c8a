import QtQuick
import Corvane

// The relay connection: a Wi-Fi symbol, crossed out while offline, and
// showing only its inner arc while what waited at the relay still comes in.
Canvas {
    id: icon
    property bool connected: false
    property bool updating: false
    property color strokeColor: !connected ? Theme.error : updating ? Theme.onSurfaceVariant : Theme.tertiary
    implicitWidth: 22
    implicitHeight: 22
    onConnectedChanged: requestPaint()
    onUpdatingChanged: requestPaint()
    onStrokeColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = strokeColor
        ctx.fillStyle = strokeColor
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        const cx = width / 2
        const cy = height * 0.82
        for (let r of (connected && updating ? [5] : [5, 10, 15])) {
            ctx.beginPath()
            ctx.arc(cx, cy, r * width / 22, Math.PI * 1.25, Math.PI * 1.75)
            ctx.stroke()
        }
        ctx.beginPath()
        ctx.arc(cx, cy, 1.8, 0, Math.PI * 2)
        ctx.fill()
        if (!connected) {
            ctx.beginPath()
            ctx.moveTo(width * 0.15, height * 0.1)
            ctx.lineTo(width * 0.85, height * 0.9)
            ctx.stroke()
        }
    }
}
