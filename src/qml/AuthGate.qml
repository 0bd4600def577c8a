import QtQuick
import Corvane

// The registration screen without an account, the chat list with one; a
// neutral start view until the stored account has been read.
Item {
    // Ctrl+K, when the chat list is the home.
    function focusSearch() {
        if (home.item && home.item.focusSearch)
            home.item.focusSearch()
    }
    Loader {
        id: home
        anchors.fill: parent
        sourceComponent: !Account.loaded ? startView : (Account.registered ? chatList : registration)
    }
    Component { id: startView; StartView {} }
    Component { id: registration; RegistrationScreen {} }
    Component { id: chatList; ChatHome {} }
}
