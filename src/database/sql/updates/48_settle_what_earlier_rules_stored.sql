-- What an earlier build stored under rules that have changed since is settled by the code
-- after this update, in the start's own database transaction (and again at the next start
-- when that one did not commit): the account of what each user holds is counted again from
-- the data, users whose names now compare equal are reported, and a business rule that
-- shares its id with a resource takes an id of its own.
;
