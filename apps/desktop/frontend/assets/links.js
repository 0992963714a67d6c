// The addresses the program opens in the user's browser: the administrators' console and the
// maker's web site. The notification-area item reads the console's from this file too, so the
// object stays JSON.
var TORVANE_LINKS = {"console": "https://console.torvane.net", "site": "https://torvane.net"};
