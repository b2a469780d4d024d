// placeholder until the updater lands
