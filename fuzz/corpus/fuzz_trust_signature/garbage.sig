no pem at all
