"""The host's users database as the test writes it: accounts with bcrypt
password hashes (cheap rounds), for the host's `auth_db_path`."""

import sqlite3

import bcrypt


def write_users_database(path, names, password):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE users (user_id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,"
                   " password_hash TEXT NOT NULL, date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                   " last_login DATETIME)")
        hashed = bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4)).decode()
        for name in names:
            db.execute("INSERT INTO users (username, password_hash) VALUES (?, ?)", (name, hashed))
