-- Users and storages are logged again by the code after this update.
;
