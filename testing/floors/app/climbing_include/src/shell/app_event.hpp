struct AppEvent {};
