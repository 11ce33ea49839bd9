/* Asks the printer whose queue key is given for its status (command B 0). */
#include <dralix.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s KEY\n", argv[0]);
        return 2;
    }
    struct dralix_client *c = dralix_open((int)strtol(argv[1], NULL, 0));
    if (c == NULL) {
        fprintf(stderr, "no printer queue: %s\n", strerror(errno));
        return 1;
    }
    struct printer_msg reply;
    int outcome = dralix_request(c, "B0", 2, 0, 10000, &reply);
    if (outcome == DRALIX_REPLIED)
        printf("status %d: %s\n", reply.result_code, dralix_strerror(reply.result_code));
    else if (outcome == DRALIX_WITHDRAWN)
        printf("not sent: %s\n", dralix_strerror(outcome)); /* safe to try again */
    else
        printf("%s\n", dralix_strerror(outcome)); /* in doubt, no daemon, system error */
    dralix_close(c);
    return outcome == DRALIX_REPLIED ? 0 : 1;
}
