-- User names need not be unique; old account columns may be empty.
CREATE TABLE "auth_user_new" (
    "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT,
    "username" varchar(30) NOT NULL,
    "first_name" varchar(30),
    "last_name" varchar(30),
    "email" varchar(75),
    "password" varchar(128) NOT NULL,
    "is_staff" bool NULL,
    "is_active" bool NULL,
    "is_superuser" bool NOT NULL,
    "last_login" datetime NULL,
    "date_joined" datetime NULL
);
INSERT INTO "auth_user_new" ("id", "username", "first_name", "last_name", "email", "password", "is_staff", "is_active",
        "is_superuser", "last_login", "date_joined")
    SELECT "id", "username", "first_name", "last_name", "email", "password", "is_staff", "is_active", "is_superuser",
        "last_login", "date_joined"
    FROM "auth_user";
DROP TABLE "auth_user";
ALTER TABLE "auth_user_new" RENAME TO "auth_user";
