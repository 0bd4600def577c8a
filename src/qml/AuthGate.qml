import QtQuick
import Corvane

// The registration screen without an account, the chat list with one; a
// neutral start view until the stored account has been read.
Item {
    Loader {
        anchors.fill: parent
        sourceComponent: !Account.loaded ? startView : (Account.registered ? chatList : registration)
    }
    Component { id: startView; StartView {} }
    Component { id: registration; RegistrationScreen {} }
    Component { id: chatList; ChatHome {} }
}
