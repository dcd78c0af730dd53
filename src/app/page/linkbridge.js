// Runs in the view's own script world, apart from the page, whose scripts are
// off. It turns a left click on a link into a report to the program and keeps
// the view from following the link.
(function () {
    var bridge = null;
    var channel = new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.linkBridge;
    });
    // Pages of the view share one transport: when a page follows the last one
    // quickly, an answer meant for the last page's channel arrives here, and
    // the channel would throw on an answer it has no callback for.
    var handleResponse = channel.handleResponse;
    channel.handleResponse = function (message) {
        if (typeof channel.execCallbacks[message.id] === 'function')
            handleResponse(message);
    };
    document.addEventListener('click', function (event) {
        if (event.button !== 0)
            return;
        var start = event.target;
        if (start && start.nodeType !== Node.ELEMENT_NODE)
            start = start.parentElement;
        var link = start ? start.closest('a') : null;
        if (!link)
            return;
        event.preventDefault();
        event.stopPropagation();
        if (bridge)
            bridge.linkClicked(link.getAttribute('href') || '');
    }, true);
})();
