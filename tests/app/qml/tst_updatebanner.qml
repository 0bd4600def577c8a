import QtQuick
import QtQuick.Controls
import QtTest
import Corvane

// The update banner at the top of the chat list, in each state of the
// update store. With CORVANE_SHOTS_DIR set, each state is also saved as a
// PNG of the window (scripts/screenshots).
TestCase {
    id: test
    name: "UpdateBanner"
    when: windowShown

    property var window: null

    function initTestCase() {
        const component = Qt.createComponent("qrc:/qt/qml/Corvane/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => findChild(window.contentItem, "updateBanner") !== null)
    }

    function cleanupTestCase() {
        window.destroy()
    }

    function banner() { return findChild(window.contentItem, "updateBanner") }
    function part(name) {
        const item = findChild(banner(), name)
        verify(item, "no " + name)
        return item
    }
    function show(state) {
        const b = banner()
        b.latestVersion = state.latestVersion || ""
        b.changelog = state.changelog || ""
        b.progress = state.progress || 0
        b.errorMessage = state.errorMessage || ""
        b.managedBySystem = state.managedBySystem || false
        b.status = state.status
        waitForRendering(window.contentItem)
    }
    function shoot(name) {
        const dir = support.shotsDir()
        if (dir !== "")
            grabImage(window.contentItem).save(dir + "/update-banner-" + name + ".png") // throws when it fails
    }

    function test_nothing_while_idle_checking_or_ready() {
        for (const status of ["idle", "checking", "ready"]) {
            show({ status: status, latestVersion: "2.0.0" })
            compare(banner().height, 0, status)
            verify(!banner().visible, status)
        }
        const list = findChild(window.contentItem, "chatListView")
        compare(list.mapToItem(window.contentItem, 0, 0).y, banner().mapToItem(window.contentItem, 0, 0).y)
    }

    function test_offer_with_and_without_changelog() {
        show({ status: "available", latestVersion: "2.0.0",
               changelog: Updates.shortenChangelog("Faster sync, smaller downloads and a new look for the chat list.") })
        verify(banner().height > 0)
        compare(part("updateTitle").text, S.updateAvailable + ": 2.0.0")
        verify(part("updateChangelog").visible)
        verify(part("updateButton").visible)
        compare(part("updateButton").Accessible.name, S.updateButton)
        verify(!part("updateFromSystem").visible)
        const list = findChild(window.contentItem, "chatListView")
        compare(list.mapToItem(banner(), 0, 0).y, banner().height, "the list starts below the banner")
        shoot("available")

        show({ status: "available", latestVersion: "2.0.0" })
        verify(!part("updateChangelog").visible, "a single title line")
    }

    function test_changelog_is_cut_after_200_characters() {
        const exact = "x".repeat(200)
        compare(Updates.shortenChangelog(exact), exact)
        compare(Updates.shortenChangelog(exact + "y"), exact + "...")
        compare(Updates.shortenChangelog(""), "")
    }

    function test_a_system_installation_offers_no_download() {
        show({ status: "available", latestVersion: "2.0.0", managedBySystem: true, changelog: "Faster sync" })
        verify(!part("updateButton").visible)
        verify(part("updateFromSystem").visible)
        compare(part("updateFromSystem").text, S.updateFromSystem)
        shoot("system-packages")
    }

    function test_progress_bar_while_downloading_and_unpacking() {
        show({ status: "downloading", progress: 0 })
        const bar = part("updateProgress")
        verify(bar.visible)
        verify(!bar.indeterminate)
        compare(bar.value, 0, "no size announced: an empty bar")
        verify(banner().height > 0 && banner().height < 16, "a thin bar")
        show({ status: "downloading", progress: 0.42 })
        compare(bar.value, 0.42)
        shoot("downloading")
        show({ status: "extracting", progress: 1 })
        verify(bar.indeterminate)
        shoot("extracting")
    }

    function test_error_shows_the_message_or_the_generic_text() {
        show({ status: "error", errorMessage: "Exception: Download failed" })
        compare(part("updateErrorText").text, "Exception: Download failed")
        compare(part("retryButton").Accessible.name, S.retry)
        shoot("error")
        show({ status: "error" })
        compare(part("updateErrorText").text, S.updateError)
    }

    function test_buttons_call_the_update_store() {
        // This build has no release key: asking to download ends in an error
        // that says so, and nothing is fetched.
        verify(!Updates.enabled)
        show({ status: "available", latestVersion: "2.0.0" })
        mouseClick(part("updateButton"))
        tryCompare(Updates, "status", "error")
        verify(Updates.errorMessage.indexOf("no release signing key") >= 0, Updates.errorMessage)
        show({ status: "error", errorMessage: Updates.errorMessage })
        mouseClick(part("retryButton"))
        compare(Updates.status, "error", "without a key a check changes nothing")
    }
}
