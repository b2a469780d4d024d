// The headless backend lands with the tray application.
