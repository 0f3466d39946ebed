return 5, {}
